// The data stream's side of the streaming library's client calls
// (DSSubscribe, DSStartStream, ...) on a translated bed's scripted kernel:
// a stream record the library takes as valid, and a request port that
// records every request sent to it and answers it at once, as the stream
// thread would, through the message record the client's item names. The
// client functions themselves run for real.
//
//     StreamRequestStub stream(bed, 0x410000, 0x402000);
//     bed.call(kNewSAudioSubscriber, {0x410000, 0, 0x7777});   // DSSubscribe inside
//     stream.requests[0].code == 5, .args[0] == 'SNDS'
#pragma once

#include <cstdint>
#include <vector>

#include "support/translated_bed.h"

namespace tessel::testbed {

class StreamRequestStub {
public:
    // ds: the stream record to plant; record: where the message record of
    // every client item is planted.
    StreamRequestStub(TranslatedBed& bed, uint32_t ds, uint32_t record);

    struct Request {
        uint32_t code, item;
        uint32_t args[4];
    };
    std::vector<Request> requests;
    // The answer every request gets.
    uint32_t answer = 0;

    static constexpr uint32_t kRequestPort = 0x6F00, kReplyPort = 0x6F01;
};

}  // namespace tessel::testbed
