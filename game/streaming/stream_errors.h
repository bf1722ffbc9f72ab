// Status codes of the data-streaming library, shared by the stream engine,
// the data acquisition and the subscribers built on them (streamed audio,
// the video subscriber, the movie player): 0xE146Fxxx for refused requests
// and resource failures, 0xE146Exxx for events of the data. One name per
// code; a code only one subscriber returns is declared with that subscriber.
#pragma once

#include <cstdint>

namespace tessel::game::streaming {

constexpr uint32_t kErrBadItem = 0xE146F001u;    // an item (a port, a record) that names no record of its kind
constexpr uint32_t kErrNoMemory = 0xE146F006u;
constexpr uint32_t kErrNullArg = 0xE146F009u;    // a null argument: no stream, record or event routine
constexpr uint32_t kErrAborted = 0xE146F00Au;
constexpr uint32_t kErrUnsupported = 0xE146F010u;  // a mode or header type the code does not serve
constexpr uint32_t kErrNoSignal = 0xE146F018u;
constexpr uint32_t kErrRunning = 0xE146F103u;
constexpr uint32_t kErrMakePort = 0xE146F104u;   // a reply port could not be made
constexpr uint32_t kErrNoRecord = 0xE146F105u;   // no free message record (the pool is empty)
constexpr uint32_t kErrHandshake = 0xE146F107u;  // a thread's start handshake failed
constexpr uint32_t kErrNoReplyPort = 0xE146F108u;  // a client's message item has no reply port
constexpr uint32_t kErrSamePort = 0xE146F10Au, kErrTableFull = 0xE146F10Bu, kErrNoSubscriber = 0xE146F10Cu;
constexpr uint32_t kErrBadLink = 0xE146F10Eu, kErrBadChunk = 0xE146F10Fu;
constexpr uint32_t kErrNotSetUp = 0xE146F110u;   // not started, or no device matched
constexpr uint32_t kErrBadRequest = 0xE146F112u;  // an unknown request code, opcode or control code
constexpr uint32_t kErrOutOfRange = 0xE146F114u;  // fewer than two buffers; a marker the table does not hold
constexpr uint32_t kErrNoMarkers = 0xE146F115u;   // a go-marker with no marker table
constexpr uint32_t kErrChannel = 0xE146F119u;     // a channel number out of range

constexpr uint32_t kErrEndOfFile = 0xE146E016u;
constexpr uint32_t kErrReadCancelled = 0xE146E101u;  // a read cancelled, an output buffer flushed or replaced
constexpr uint32_t kErrStoppedItself = 0xE146E11Cu;  // the stream stopped at a stop chunk
constexpr uint32_t kErrNoStreamHeader = 0xE146E916u;

}  // namespace tessel::game::streaming
