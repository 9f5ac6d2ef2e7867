#include <string>
#include <vector>

#include "ZentavoMicHelper.h"

int main(int argc, char** argv) {
    return zentavo::mic::ZentavoMicHelper::main(std::vector<std::string>(argv, argv + argc));
}
