// The sample configuration files of etc/ as installed, and the same with
// their example in force (each example line starts with "#" and a character
// other than a blank: the "#" taken away; "##" becomes a record's end "#").
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vys_fixture {

inline std::string Sample(const std::string &Name)
{
    std::ifstream in(std::string(VYS_SOURCE_DIR "/etc/") + Name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::string ExampleInForce(const std::string &Text)
{
    std::istringstream in(Text);
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ') line.erase(0, 1);
        out += line + "\n";
    }
    return out;
}

} // namespace vys_fixture
