// The connector's control operations for the cloud API: its status, a probe of the receiver,
// the token, and lifting a pause or back-off. Nothing is kept in memory: all of it lives in the
// connector's settings rows and the per-site cursors.
#pragma once

#include "app/service/cloud/protocol.hpp"

#include <string>

namespace talvo::app::service::cloud {

// {ok, configured, url, token_set, state, last_error, unpushed, last_push_at,
//  sites: [{site, name, last_rowid, unpushed}]}; never the token.
ordered_json connector_state(const std::string& db_path = {});
// Probes base + "/health" of `url` (the stored address when empty): {ok: false, message} or
// {ok: true, protocol, message: "ok"}. The stored token goes only to the stored address: a
// probe of another address carries no Authorization header. Writes nothing.
ordered_json health_check(const std::string& db_path = {}, const std::string& url = {},
                          const Options& options = default_options());
// Stores the token sealed and makes the connector active again: {ok: true, cloud_token_set: true}.
ordered_json set_token(const std::string& db_path, const std::string& token);
// Removes the token; the connector is "disabled".
ordered_json clear_token(const std::string& db_path = {});
// Back to "active" from any state, error and back-off cleared.
ordered_json resume(const std::string& db_path = {});

}  // namespace talvo::app::service::cloud
