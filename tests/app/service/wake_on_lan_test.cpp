// Wake-on-LAN: MAC handling and refusals (no datagram leaves for these).

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/service/talvo.hpp"

namespace {

namespace svc = talvo::app::service::talvo;

TEST(WakeOnLan, RefusedOrInvalidMacSendsNothing) {
    const std::string refusal = R"j({"ok":false,"error":"no usable MAC on record (probe first)"})j";
    // Refused before any socket: the address is never looked at.
    for (const char* mac : {"", "aabb.ccdd.eeff", "AA-BB-CC-DD-EE-F", "aa:bb:cc:dd:ee:ff:00", "aa bb cc dd ee ff"})
        EXPECT_EQ(svc::wake_on_lan(mac, "not an address").dump(), refusal) << mac;
    for (const char* mac : {"aabbccddeegg", "aabbccddee f", "AA-BB-CC-DD-EE-0x"})
        EXPECT_THROW(svc::wake_on_lan(mac, "not an address"), std::invalid_argument) << mac;
}

}  // namespace
