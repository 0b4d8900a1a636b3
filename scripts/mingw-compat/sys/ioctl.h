/* Nothing here: the terminal ioctls are only used through termios.h's stubs. */
#pragma once
