#pragma once
// The question records of a terminal tab's connection are those of the connect pipeline.
#include "src/ssh/prompt.hpp"

namespace sessions {

using ssh::PromptField;
using ssh::PromptForm;
using ssh::PromptRequest;

}  // namespace sessions
