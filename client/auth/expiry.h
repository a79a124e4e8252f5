// Password expiry: the in-band password change of an expired-password request (code 9), the
// terminal prompt for the new password and the local check against the server's policy.
// pqChangeExpiredPassword itself is declared with the other request handlers in auth.h.
#pragma once

#include "zembra_client.h"

// Longest new password the prompt accepts; longer lines are cut to this many characters.
inline constexpr int pqNewPasswordMaxLength = 100;

// Size of the message and hint buffers of checkPasswordComplexity (texts are cut to 127).
inline constexpr size_t pqPolicyTextSize = 128;

// The policy a request leaves undefined: members it does not send impose no limit.
[[nodiscard]] PasswordPolicy pqUnlimitedPasswordPolicy();

// Prompts twice ("New password: ", "Retype new password: ", no echo). 0 with *newPassword a
// malloc'd text when both entries are equal and non-empty; -1 (after telling the user on
// standard error) otherwise, with *newPassword NULL.
[[nodiscard]] int pqPromptNewPassword(char **newPassword);
