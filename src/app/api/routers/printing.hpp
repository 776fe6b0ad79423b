// The printing routes: the test print of the automatic daily print and the printer list.
#pragma once

#include "web/http.hpp"

#include <array>
#include <string_view>

namespace talvo::app::api::routers::printing {

// The names the printer list offers when asked for samples on a machine without printers.
inline constexpr std::array<std::string_view, 3> SAMPLE_PRINTERS = {"HP-LaserJet-4250", "Brother-DCP-L2540DW",
                                                                    "Microsoft-Print-to-PDF"};

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::printing
