#include "app/service/reports.hpp"
