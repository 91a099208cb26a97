/*
 * Walks a path from the state folder downwards and stops at the first level that ownFolder
 * refuses.
 */
#include "sys/files.h"

#include "sys/sys.h"

bool ownStateFolder(const std::string& folder, bool create, std::string& error) {
    const std::string top = stateFolder();
    // The separator test keeps a sibling such as /s/vmc-updater2 from counting as inside
    // /s/vmc-updater.
    if (top.empty() || folder.compare(0, top.size(), top) != 0 ||
        (folder.size() > top.size() && folder[top.size()] != kPathSeparator))
        return ownFolder(folder, create, error);
    for (std::size_t end = top.size(); end != std::string::npos;
         end = folder.find(kPathSeparator, end + 1))
        if (!ownFolder(folder.substr(0, end), create, error)) return false;
    return ownFolder(folder, create, error);
}
