// Device information and options: firmware, identity, feature settings,
// network settings and PIN width.

#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

namespace {

// One option read: the reply payload, or no value when the terminal refused.
std::optional<Bytes> read_option(ZK& zk, std::string_view name) {
    // No value means a refusal, while an accepted reply without data gives an empty payload. The
    // callers rely on that difference to choose between failing, a fallback and an empty result.
    if (!zk.send_command(CMD_OPTIONS_RRQ, option_request(name), 1024).status) return std::nullopt;
    return zk.data().value_or(Bytes{});
}

// Gives no value when the terminal refuses the option, but 0 when it answers with an empty or
// non-numeric value. Only this path follows a refusal with _clear_error; the other option readers
// throw or return a fallback straight away.
std::optional<std::int64_t> read_feature(ZK& zk, std::string_view name) {
    auto payload = read_option(zk, name);
    if (!payload) {
        zk._clear_error(option_request(name));
        return std::nullopt;
    }
    return option_int(*payload);
}

}  // namespace

std::string ZK::get_firmware_version() {
    if (!send_command(CMD_GET_VERSION, {}, 1024).status) throw ZKErrorResponse("Can't read frimware version");
    return firmware_text(data().value_or(Bytes{}));
}

std::string ZK::get_serialnumber() {
    auto payload = read_option(*this, "~SerialNumber");
    if (!payload) throw ZKErrorResponse("Can't read serial number");
    // With drop_equals, '=' signs inside the value go too: a payload of ~SerialNumber=AB=12 yields
    // AB12.
    return option_text(*payload, true);
}

std::string ZK::get_platform() {
    auto payload = read_option(*this, "~Platform");
    if (!payload) throw ZKErrorResponse("Can't read platform name");
    return option_text(*payload, true);
}

std::string ZK::get_mac() {
    auto payload = read_option(*this, "MAC");
    if (!payload) throw ZKErrorResponse("can't read mac address");
    return option_text(*payload);
}

std::string ZK::get_device_name() {
    auto payload = read_option(*this, "~DeviceName");
    // A refusal gives an empty string, so the caller cannot tell it from a terminal whose name is
    // empty.
    return payload ? option_text(*payload) : std::string();
}

std::optional<std::int64_t> ZK::get_face_version() {
    auto payload = read_option(*this, "ZKFaceVersion");
    if (!payload) return std::nullopt;
    // 0 stands for an empty or non-numeric reply; a refusal has already returned no value.
    return option_int(*payload);
}

std::int64_t ZK::get_fp_version() {
    auto payload = read_option(*this, "~ZKFPVersion");
    if (!payload) throw ZKErrorResponse("can't read fingerprint version");
    return option_int(*payload, true);
}

std::optional<std::int64_t> ZK::get_extend_fmt() { return read_feature(*this, "~ExtendFmt"); }
std::optional<std::int64_t> ZK::get_user_extend_fmt() { return read_feature(*this, "~UserExtFmt"); }
std::optional<std::int64_t> ZK::get_face_fun_on() { return read_feature(*this, "FaceFunOn"); }
std::optional<std::int64_t> ZK::get_compat_old_firmware() { return read_feature(*this, "CompatOldFirmware"); }

std::map<std::string, std::string> ZK::get_network_params() {
    // These defaults stay for each option the terminal refuses, so "ip" falls back to the address
    // the client holds and the other two to empty text.
    std::map<std::string, std::string> out{{"ip", address().first}, {"mask", ""}, {"gateway", ""}};
    const std::pair<const char*, const char*> reads[] = {
        {"ip", "IPAddress"}, {"mask", "NetMask"}, {"gateway", "GATEIPAddress"}};
    for (const auto& [key, option] : reads) {
        // Each option is read on its own, so one refusal does not stop the rest. An accepted but
        // empty value still replaces the default.
        if (auto payload = read_option(*this, option)) out[key] = option_text(*payload);
    }
    return out;
}

int ZK::get_pin_width() {
    if (!send_command(CMD_GET_PINWIDTH, pin_width_request(), 9).status) throw ZKErrorResponse("can0t get pin width");
    // A missing or zero width byte ends in DecodeError, so a returned width is never 0.
    return pin_width_value(data().value_or(Bytes{}));
}

void ZK::_clear_error(const Bytes& command_string) {
    // Sends the refused request's bytes again under one CMD_ACK_ERROR and then three
    // CMD_ACK_UNKNOWN commands. The reply statuses are ignored, but an exception from send_command
    // still reaches the caller.
    send_command(CMD_ACK_ERROR, command_string, 1024);
    for (int i = 0; i < 3; ++i) send_command(CMD_ACK_UNKNOWN, command_string, 1024);
}

}  // namespace talvo::zk
