// Disk images for the platform's physical drives, partitioned by sfdisk (util-linux) as sparse
// files.
#pragma once
#include <cstdint>
#include <string>

namespace kes::test {

// Makes path a sparse file of bytes and, with a script, partitions it with sfdisk reading the
// script ("label: dos\n,10000MiB,83\n"); false (with a test failure) when sfdisk fails.
bool MakeDiskImage(const std::string& path, std::uint64_t bytes, const std::string& script);

}  // namespace kes::test
