#pragma once
// The key ring as application state ("vault").
namespace secrets {
struct VaultState {};
}  // namespace secrets
