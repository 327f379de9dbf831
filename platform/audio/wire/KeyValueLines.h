#pragma once
// Arguments and answers of the named extension requests (taps, aggregates,
// IO procs) are "key=value" lines; both ends read them with this.
#include <string>

namespace audiowire {

// The value of "key=" in key=value lines; empty when absent.
std::string lineValue(const std::string& lines, const std::string& key);

}  // namespace audiowire
