// One user of a CCCraft sender's user list.
#pragma once
#include <string>

struct CCCraftUserEntry {
    std::u16string userName;  // empty: the list named nobody here
    bool remote = false;
    bool console = false;
};
