#include "ReplyOutput.h"

namespace zentavo::mic {

void printReply(const std::string& reply, std::FILE* out) {
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fputc('\n', out);
}

}  // namespace zentavo::mic
