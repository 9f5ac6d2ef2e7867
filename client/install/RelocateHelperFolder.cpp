// Rewrites the helper folder kept in an installed client library (HelperFolderSlot.h) for the
// prefix it was installed to; `cmake --install` runs it on the installed archive.
//   zentavo-relocate-helper-folder ARCHIVE FOLDER
// A slot is taken only where the marker is followed by one NUL-terminated folder and nothing but
// NUL bytes to the slot's end, so that no other bytes of the archive can be mistaken for it; an
// archive of several architectures has one slot each, and all are rewritten. Exit status 1, with
// a message, when there is none or the folder does not fit.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "HelperFolderSlot.h"

namespace {

using zentavo::client::HELPER_FOLDER_MARKER;
using zentavo::client::HELPER_FOLDER_SLOT_BYTES;

bool isSlotAt(const std::string& bytes, std::size_t at) {
    if (at + HELPER_FOLDER_SLOT_BYTES > bytes.size()) return false;
    const std::size_t end = at + HELPER_FOLDER_SLOT_BYTES;
    std::size_t i = at + HELPER_FOLDER_MARKER.size();
    while (i < end && bytes[i] != '\0') ++i;
    for (; i < end; ++i) {
        if (bytes[i] != '\0') return false;
    }
    return true;
}

int relocate(const std::string& archive, const std::string& folder) {
    if (HELPER_FOLDER_MARKER.size() + folder.size() + 1 > HELPER_FOLDER_SLOT_BYTES || folder.find('\0') != std::string::npos) {
        std::fprintf(stderr, "zentavo-relocate-helper-folder: the folder %s does not fit the library's slot\n", folder.c_str());
        return 1;
    }
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "zentavo-relocate-helper-folder: %s cannot be read\n", archive.c_str());
        return 1;
    }
    std::string slot(HELPER_FOLDER_MARKER);
    slot += folder;
    slot.resize(HELPER_FOLDER_SLOT_BYTES, '\0');
    int rewritten = 0;
    for (std::size_t at = bytes.find(HELPER_FOLDER_MARKER); at != std::string::npos; at = bytes.find(HELPER_FOLDER_MARKER, at + 1)) {
        if (!isSlotAt(bytes, at)) continue;
        bytes.replace(at, HELPER_FOLDER_SLOT_BYTES, slot);
        ++rewritten;
        at += HELPER_FOLDER_SLOT_BYTES - 1;
    }
    if (rewritten == 0) {
        std::fprintf(stderr, "zentavo-relocate-helper-folder: %s holds no helper folder slot\n", archive.c_str());
        return 1;
    }
    // Written in place (the size is unchanged), keeping the file's owner and mode.
    std::ofstream out(archive, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "zentavo-relocate-helper-folder: %s cannot be written\n", archive.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zentavo-relocate-helper-folder ARCHIVE FOLDER\n");
        return 2;
    }
    return relocate(argv[1], argv[2]);
}
