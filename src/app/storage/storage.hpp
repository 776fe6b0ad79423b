// The whole data layer in one include.
#pragma once

#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/snapshot.hpp"
#include "app/storage/users.hpp"
