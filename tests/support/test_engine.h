// An engine driven directly, on storage of its own, with the events it
// reports collected.
#ifndef QUORVEX_TESTS_SUPPORT_TEST_ENGINE_H
#define QUORVEX_TESTS_SUPPORT_TEST_ENGINE_H

#include <memory>
#include <vector>

#include "engine/splitter.h"

namespace quorvex::test {

// Wires an engine's state to its own storage and to a sink whose callback gets this object back as
// user and appends each delivered event to events.
struct TestEngine {
    TestEngine() : storage(std::make_unique<EngineStorage>()) {
        state.storage = storage.get();
        state.sink.deliver = [](void* user, const EngineEvent& e) {
            static_cast<TestEngine*>(user)->events.push_back(e);
        };
        // The sink keeps this address, so the object must stay where it was built; copying is
        // deleted for that reason.
        state.sink.user = this;
        reset_stream(state);
    }
    // The body runs before the members are destroyed, so storage still exists for release_scratch.
    ~TestEngine() { release_scratch(storage->scratch); }
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    int count(EventKind kind) const {
        int n = 0;
        for (const EngineEvent& e : events) n += e.kind == kind ? 1 : 0;
        return n;
    }

    std::unique_ptr<EngineStorage> storage;
    ChunkerState state;
    std::vector<EngineEvent> events;
};

}  // namespace quorvex::test

#endif  // QUORVEX_TESTS_SUPPORT_TEST_ENGINE_H
