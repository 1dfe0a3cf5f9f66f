// env_file.h - loading the environment file while the module loads.
#pragma once

#include "frame.h"

namespace agent {

/// The body's `load_dotenv()`, with the function the namespace holds under that name.
/// python-dotenv looks for ".env" from the folder of the first file named by the caller's stack;
/// when no frame names an existing file (a script read from standard input) that search would
/// fail, so it starts in the working directory instead.
void load_env_file(frame::Module& m);

}  // namespace agent
