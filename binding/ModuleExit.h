// Registers what the module must do before the interpreter goes away.
#pragma once

namespace pcm {
// Called once at import; returns false with a Python error set on failure.
bool RegisterExitHandler();
}  // namespace pcm
