// The whole data layer in one include.
#pragma once

#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/departments.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/json_value.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/snapshot.hpp"
#include "app/storage/users.hpp"
