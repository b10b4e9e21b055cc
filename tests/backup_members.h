// Backup archives taken apart and put together again by the tests: each
// member as libarchive reads it, and an archive rewritten through a change
// (an attacker's, or damage).
#pragma once

#include <archive_entry.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace backup_members {

std::string Hex_Sha(const std::string &data);

// An access ACL (owner rw, group and others r) that also lets the NAS user
// uid read, in the kernel's xattr form (system.posix_acl_access).
std::string Acl_Naming(uint32_t uid);

struct Member {
    archive_entry *entry = nullptr;
    std::string data;  // whole content, holes as zeros
};

struct Members {
    std::vector<Member> list;
    ~Members()
    {
        for (Member &m : list) archive_entry_free(m.entry);
    }
};

// A sparse file of 8 MiB, mode 0640: data at its start and 4 MiB in, holes
// between.
void Make_Sparse(const std::string &path);

// Every member of the archive, as libarchive reads it.
void Read_Members(const std::string &path, Members &out);

// Rewrites the good archive member by member through mutate; with relist,
// the manifest's count and the listing are made to fit the result (an
// attacker who knows the format), so only the check under test can refuse.
void Rewrite(const std::string &from, const std::string &to, const std::function<void(Members &)> &mutate, bool relist);

Member New_Member(const char *path, mode_t type, const std::string &data = "");

// Puts m just before the listing.
void Add_Before_Listing(Members &ms, Member m);

Member *Find(Members &ms, const char *path);

}  // namespace backup_members
