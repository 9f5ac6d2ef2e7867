#include <string>
#include <vector>

#include "HelperSettings.h"
#include "ZentavoMicHelper.h"
#include "zentavo/protocol/StandardStreams.h"

int main(int argc, char** argv) {
    zentavo::protocol::openClosedStandardStreams();
    using zentavo::mic::HelperSettings;
    return zentavo::mic::ZentavoMicHelper::main(std::vector<std::string>(argv, argv + argc), HelperSettings::fromEnvironment());
}
