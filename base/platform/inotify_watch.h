#pragma once
// Change watching of one registry key directory (alone or with its whole subtree).

#include <map>
#include <string>

namespace vks::regstore {

class TreeWatch {
public:
    enum class Result {
        Changed,  // something below the key changed
        Stopped,  // the stop descriptor became readable
        Gone,     // the watched key no longer exists (reported once as Changed before)
        Failed,   // the watch could not be kept up
    };

    TreeWatch() = default;
    ~TreeWatch();
    TreeWatch(const TreeWatch&) = delete;
    TreeWatch& operator=(const TreeWatch&) = delete;

    // Starts watching the directory `dirFd` refers to (the descriptor is duplicated); with
    // `subtree`, every directory below it too, including those created later. Returns 0 or an
    // errno value. Changes that happen after start() returns are never missed.
    int start(int dirFd, bool subtree);

    // Blocks until a change arrives or `stopFd` becomes readable (-1: no stop descriptor).
    // After the first change it keeps collecting further changes until `quietMs` pass without
    // one (but no longer than `maxBurstMs` in all), so that a burst is reported once. Changes
    // of the store's own files (names starting with ".") are not reported.
    Result wait(int stopFd, int quietMs = 50, int maxBurstMs = 1000);

private:
    // Reads the pending events; returns whether any of them is a reportable change.
    bool drain();
    void addTree(int dirFd, const std::string& relPath);
    void rescan();

    int inotifyFd_ = -1;
    int rootFd_ = -1;
    bool subtree_ = false;
    bool gone_ = false;
    bool failed_ = false;
    int rootWd_ = -1;
    int parentWd_ = -1;                 // the parent directory, to learn of the key's own removal
    std::map<int, std::string> paths_;  // watch descriptor -> path below the root ("" = root)
};

}  // namespace vks::regstore
