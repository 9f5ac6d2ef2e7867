/*
 * Hands the arguments after the program name to the tool.
 */
#include <iostream>

#include "SimMachineTool.h"

int main(int argc, char** argv) {
    return zentavo::sim::runSimMachineTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
