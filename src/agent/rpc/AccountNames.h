// The one check of account and domain names that arrive in requests, before any of them
// reaches an account database, a path or a log line.
#pragma once

#include <string_view>

// A user name: not empty, not made only of dots and blanks, no control character and none of
// " / \ [ ] : ; | = , + * ? < >.
bool IsValidAccountName(std::u16string_view name);
// A domain name: a valid account name without a blank.
bool IsValidDomainName(std::u16string_view name);
