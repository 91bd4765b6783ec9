// libasound prints its own complaints to standard error; every libasound
// backend reports failures in one line of its own instead. Any of them
// calls this before its first libasound call; the first call mutes.
#pragma once

void quietAlsaMessages();
