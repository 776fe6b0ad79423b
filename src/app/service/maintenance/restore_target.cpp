/*
 * Looks a serial up in the device table; one matching row is enough.
 */
#include "app/service/maintenance/restore_target.hpp"

namespace talvo::app::service::maintenance {

bool restore_target_registered(storage::Connection& conn, const std::string& serial) {
  return conn.query_one("SELECT 1 FROM device WHERE serial=?", {serial}).has_value();
}

}  // namespace talvo::app::service::maintenance
