// Runs a command-line tool as a user would, for the tools' tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct ToolRun {
    int status = -1;
    std::string out;  // standard output and error together
};

inline ToolRun runTool(const std::string& tool, const std::string& arguments) {
    ToolRun r;
    std::string command = tool + " " + arguments + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
