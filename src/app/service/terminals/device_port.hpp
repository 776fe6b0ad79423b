// The shape of a terminal driver: what every driver offers, with no behaviour of its own.
#pragma once

#include <nlohmann/json.hpp>

namespace talvo::app::service::terminals {

// A driver is made for one terminal address: the address, port, comm key and time-out
// go to the implementation's constructor, so connect() takes nothing.
class DevicePort {
 public:
  virtual ~DevicePort() = default;

  // Opens the session; returns the port itself.
  virtual DevicePort& connect() = 0;
  // The terminal's description, text keys to values.
  virtual nlohmann::ordered_json get_info() = 0;
  // Ends the session if one is open.
  virtual void disconnect() = 0;
};

}  // namespace talvo::app::service::terminals
