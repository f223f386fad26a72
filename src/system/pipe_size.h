// The size of a pipe's buffer, which the converter enlarges for its input and output.
#pragma once

// Enlarges the buffer of a pipe to what the system allows; anything that
// is not a pipe, or a pipe that refuses, is left as it is, and errno too.
void enlarge_pipe(int fd);
