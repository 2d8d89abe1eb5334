/*
 * Out-of-line Record members: braced-list construction and appending a member after those already
 * declared.
 */
#include "core/json_value.hpp"

namespace pawlert::json {

Record::Record(std::initializer_list<std::pair<std::string, Value>> init) : members(init) {}

void Record::add(std::string name, Value v) { members.emplace_back(std::move(name), std::move(v)); }

}  // namespace pawlert::json
