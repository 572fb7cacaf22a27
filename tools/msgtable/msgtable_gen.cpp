// Compiles a message text source into a C++ source holding the table bytes.
//   msgtable_gen <input.txt> <output.cpp> <namespace> <symbol>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/msgtable/message_table_builder.h"

// Holds everything in memory until ParseSource, BuildTable and EmitCpp have all succeeded, so a
// faulty source leaves an existing output untouched. Input is read in binary mode so that carriage
// returns reach ParseSource, which rejects them. The result goes to a ".tmp" file beside the
// output, whose stream closes at the end of its block, before the rename. Wrong usage exits with
// 2, other reported failures with 1.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: msgtable_gen <input.txt> <output.cpp> <namespace> <symbol>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot open\n";
        return 1;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string cpp;
    try {
        cpp = MsgTable::EmitCpp(MsgTable::BuildTable(MsgTable::ParseSource(content)), argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << cpp;
        if (!out.flush()) {
            std::cerr << tmp << ": cannot write\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::cerr << argv[2] << ": cannot replace\n";
        return 1;
    }
    return 0;
}
