// Versions of the operating system as releases name them ("minSystemVersion"): one to four
// numbers joined by ".", such as 14, 14.5 or 22.04. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvelle::SystemVersion {

// One to four dot-separated numbers of one to nine digits each.
bool isValid(std::string_view text);

// Orders two valid texts number by number, a missing number counting as 0 (14 == 14.0):
// negative, zero or positive.
int compare(std::string_view a, std::string_view b);

// The valid version at the start of `text` ("6.1.0-18-amd64" gives 6.1.0, "22.04.3 LTS" gives
// 22.04.3); empty when it starts with none.
std::string leading(std::string_view text);

}  // namespace quorvelle::SystemVersion
