#pragma once
// Unique ids of new Calls: the decimal text of a random unsigned 32-bit number ("0" to
// "4294967295"), drawn from a process-wide source seeded randomly at start.
// Thread-safety: RandomMessageId may be called from any thread; replace messageIdGenerator only
// before other threads use it.

#include <functional>
#include <string>

namespace tarvo::tarvoj {

std::string RandomMessageId();

// The generator CreateCall uses; RandomMessageId unless replaced.
extern std::function<std::string()> messageIdGenerator;

}  // namespace tarvo::tarvoj
