#include "app/service/reports/folder.hpp"
