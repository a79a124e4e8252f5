// The six sslmode values, and the one place their names are matched.
#pragma once

enum class SslMode { Unknown, Disable, Allow, Prefer, Require, VerifyCa, VerifyFull };

// The mode an sslmode text names exactly; Unknown for NULL or any other text.
[[nodiscard]] SslMode pqSslModeOf(const char *name);
