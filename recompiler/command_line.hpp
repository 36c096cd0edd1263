#pragma once
// The strata_gen command line: manual mode with a functions CSV, or automatic
// mode with an output directory, an optional load base and unit span.

#include <iosfwd>
#include <string>
#include <vector>

namespace strata {

// The whole program: arguments after the program name in, exit code out
// (0 done, 1 failure, 2 usage). Every failure is one "strata_gen error: " line
// on `err`.
int run_strata_gen(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace strata
