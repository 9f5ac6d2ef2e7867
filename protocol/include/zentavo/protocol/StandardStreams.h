#pragma once
// What a helper's standard streams are while it runs. A host may start a helper with one of
// descriptors 0, 1 and 2 closed; the first file the helper opened afterwards (the machine file,
// the call log) would then take that number, and the reply or the audio meant for standard
// output would be written into it. So each helper's main, before it opens anything, gives every
// closed one of the three /dev/null: what a host left closed reads nothing and swallows writes.

namespace zentavo::protocol {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False when that fails for
// one of them; the helper then goes on as it would have without this.
bool openClosedStandardStreams();

}  // namespace zentavo::protocol
