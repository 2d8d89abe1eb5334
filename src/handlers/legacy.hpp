#pragma once
// Transitional: the store of the handlers that still take (reply, request); set by main.
#include "store/store.hpp"

namespace pawlert {
extern store::Store* DB;
}
