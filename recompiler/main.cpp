// strata_gen: a decrypted PSP executable in, C++ units for the game host out.
#include <iostream>
#include <string>
#include <vector>

#include "recompiler/command_line.hpp"

int main(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return strata::run_strata_gen(args, std::cout, std::cerr);
}
