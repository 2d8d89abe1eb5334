#pragma once
// Everything JSON at once: values, their text form and the request-body decoder. Units that
// need only one of them include that header.
#include "core/json_decode.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
