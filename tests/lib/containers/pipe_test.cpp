// Pipes on the virtual clock: transfers both ways, the broken state seen from the other side,
// event-loop callbacks, standard I/O through a pipe, keeping bytes back, and copying up to a
// terminator.

#include <containers/pipe.h>
#include <gtest/gtest.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <string>
#include <vector>

#include "firmware_run.h"
#include "worker.h"

namespace {

// Fails the test unless the pipe accepts every byte of text. A short send records a fatal failure,
// but it returns only from this helper, so the calling lambda carries on.
void send(PipeSide* side, const std::string& text) {
    ASSERT_EQ(pipe_send(side, text.data(), text.size()), text.size());
}

// Reserves length bytes and then shrinks the string to the count pipe_receive reports. A receive
// cut short by a break therefore yields only what arrived: asking for 10 when only "abc" came
// gives "abc".
std::string receive(PipeSide* side, size_t length) {
    std::string out(length, '\0');
    out.resize(pipe_receive(side, out.data(), length));
    return out;
}

// The threadsafe style re-executes the test binary for each death test instead of forking a
// process that may already run firmware threads.
class PipeDeathTest : public testing::Test {
   protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// A single capacity argument gives both directions 16 bytes each. Each side has a fixed role,
// Alice or Bob.
TEST(Pipe, EachSideReceivesWhatTheOtherSent) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        EXPECT_EQ(pipe_role(p.alices_side), PipeRoleAlice);
        EXPECT_EQ(pipe_role(p.bobs_side), PipeRoleBob);
        send(p.alices_side, "ping");
        send(p.bobs_side, "pong!");
        // Bytes Alice sent wait in Bob's incoming buffer. After "ping", Bob can read 4 and Alice
        // has 16 - 4 = 12 bytes of room left.
        EXPECT_EQ(pipe_bytes_available(p.bobs_side), 4u);
        EXPECT_EQ(pipe_spaces_available(p.alices_side), 12u);
        EXPECT_EQ(receive(p.bobs_side, 4), "ping");
        EXPECT_EQ(receive(p.alices_side, 5), "pong!");
        // The state stays open while neither side has been freed.
        EXPECT_EQ(pipe_state(p.alices_side), PipeStateOpen);
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

TEST(Pipe, EachDirectionHasItsOwnCapacity) {
    run_firmware([] {
        // The first settings size the buffer Alice reads from and the second the one Bob reads
        // from. So Alice's room to send is 32 and Bob's is 4.
        PipeSideBundle p = pipe_alloc_ex({4, 1}, {32, 1});
        EXPECT_EQ(pipe_spaces_available(p.alices_side), 32u);  // into Bob's buffer
        EXPECT_EQ(pipe_spaces_available(p.bobs_side), 4u);
        pipe_free(p.bobs_side);
        pipe_free(p.alices_side);
    });
}

// The reader asks for 10 bytes but only 3 are ever sent. It must stay blocked until the other side
// is freed, and then return the 3 it has.
TEST(Pipe, FreeingOneSideBreaksThePipeAndEndsABlockedReceiveWithinTheCheckPeriod) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        std::string got;
        uint32_t returned_at = 0;
        Worker reader("reader", [&] {
            got = receive(p.bobs_side, 10);
            returned_at = vemi_get_tick();
        });
        send(p.alices_side, "abc");
        // The 500 wait is far longer than the 100 allowed below, so a receive that returned early
        // on partial data would show up here.
        vemi_delay_ms(500);
        EXPECT_TRUE(got.empty()) << "the reader waits for all 10 bytes";
        uint32_t freed_at = vemi_get_tick();
        pipe_free(p.alices_side);
        EXPECT_EQ(pipe_state(p.bobs_side), PipeStateBroken);
        // got and returned_at are written by the reader thread, so they are read only after
        // joining it.
        reader.join();
        EXPECT_EQ(got, "abc");
        // The tick difference is unsigned and freed_at is taken before the free, so it cannot go
        // negative. The bound of 100 is the check period the test name refers to.
        EXPECT_LE(returned_at - freed_at, 100u);
        pipe_free(p.bobs_side);
    });
}

// With Bob freed, nobody will ever drain Bob's buffer.
TEST(Pipe, SendingIntoABrokenPipeStopsWhenTheBufferIsFull) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(8, 1);
        pipe_free(p.bobs_side);
        EXPECT_EQ(pipe_state(p.alices_side), PipeStateBroken);
        std::string text(20, 'x');
        // The send fills all 8 bytes of Bob's buffer and returns 8 instead of waiting for room
        // that will never come.
        EXPECT_EQ(pipe_send(p.alices_side, text.data(), text.size()), 8u);
        pipe_free(p.alices_side);
    });
}

TEST(Pipe, LoopCallbacksSeeDataAndTheBreak) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        std::string got;
        int broken_calls = 0;
        // The callbacks are captureless lambdas turned into plain function pointers. Everything
        // they need reaches them through this struct as the void* context.
        struct Context {
            std::string* got;
            int* broken_calls;
            // The loop is filled in by the consumer thread before it runs the loop, so the broken
            // callback can stop it.
            VemiEventLoop* loop;
        } context{&got, &broken_calls, nullptr};

        Worker consumer("consumer", [&] {
            VemiEventLoop* loop = vemi_event_loop_alloc();
            context.loop = loop;
            pipe_attach_to_event_loop(p.bobs_side, loop);
            pipe_set_callback_context(p.bobs_side, &context);
            pipe_set_data_arrived_callback(
                p.bobs_side,
                [](PipeSide* side, void* c) {
                    char byte;
                    ASSERT_EQ(pipe_receive(side, &byte, 1), 1u);  // level: called per byte
                    static_cast<Context*>(c)->got->push_back(byte);
                },
                VemiEventLoopEvent(0));
            pipe_set_broken_callback(
                p.bobs_side,
                [](PipeSide* side, void* c) {
                    auto* ctx = static_cast<Context*>(c);
                    ++*ctx->broken_calls;
                    // The break can be reported while "de" is still buffered. Stopping only once
                    // the buffer is empty lets every byte sent before the free arrive, and is why
                    // the test expects at least one broken call rather than exactly one.
                    if (pipe_bytes_available(side) == 0) vemi_event_loop_stop(ctx->loop);
                },
                VemiEventLoopEvent(0));
            vemi_event_loop_run(loop);
            // Detaching comes before the later pipe_free, because freeing a side that is still
            // attached is fatal, as the death test shows.
            pipe_detach_from_event_loop(p.bobs_side);
            vemi_event_loop_free(loop);
        });
        send(p.alices_side, "abc");
        // The delay gives the consumer's loop time to run the three data callbacks.
        vemi_delay_ms(10);
        EXPECT_EQ(got, "abc");
        EXPECT_EQ(broken_calls, 0);
        send(p.alices_side, "de");
        pipe_free(p.alices_side);  // the bytes sent before the break still arrive
        consumer.join();
        EXPECT_EQ(got, "abcde");
        EXPECT_GE(broken_calls, 1);
        pipe_free(p.bobs_side);
    });
}

TEST(Pipe, ANewCallbackReplacesTheOldOneAndNullRemovesIt) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        VemiEventLoop* loop = vemi_event_loop_alloc();
        pipe_attach_to_event_loop(p.bobs_side, loop);
        // Static, so the captureless callbacks can reach it. It is cleared because a static keeps
        // its contents across repeated runs of the test.
        static std::vector<std::string> calls;
        calls.clear();
        auto first = [](PipeSide*, void*) { calls.push_back("first"); };
        auto second = [](PipeSide* side, void*) {
            calls.push_back("second");
            char buf[8];
            pipe_receive(side, buf, pipe_bytes_available(side));
        };
        // The expected calls list "space" exactly once and ahead of "second".
        pipe_set_space_freed_callback(
            p.bobs_side, [](PipeSide*, void*) { calls.push_back("space"); },
            VemiEventLoopEventFlagOnce);
        pipe_set_data_arrived_callback(p.bobs_side, first, VemiEventLoopEventFlagEdge);
        // Setting a second callback replaces the first, so "first" never appears in calls.
        pipe_set_data_arrived_callback(p.bobs_side, second, VemiEventLoopEventFlagEdge);
        send(p.alices_side, "x");
        // vemi_event_loop_run blocks until stopped, so a one-shot timer stops the loop. The same
        // timer is restarted for the second run.
        VemiEventLoopTimer* stop = vemi_event_loop_timer_alloc(
            loop, [](void* l) { vemi_event_loop_stop(static_cast<VemiEventLoop*>(l)); },
            VemiEventLoopTimerTypeOnce, loop);
        vemi_event_loop_timer_start(stop, 20);
        vemi_event_loop_run(loop);
        EXPECT_EQ(calls, (std::vector<std::string>{"space", "second"}));

        // With a null callback the flags have no effect; the "y" below reaches no callback.
        pipe_set_data_arrived_callback(p.bobs_side, nullptr, VemiEventLoopEvent(0));
        send(p.alices_side, "y");
        vemi_event_loop_timer_start(stop, 20);
        vemi_event_loop_run(loop);
        // Still only "space" and "second": neither the removed data callback nor the once-only
        // space callback added an entry.
        EXPECT_EQ(calls.size(), 2u);
        vemi_event_loop_timer_free(stop);
        pipe_detach_from_event_loop(p.bobs_side);
        vemi_event_loop_free(loop);
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

TEST(Pipe, InstalledAsStandardIoAThreadPrintsAndReadsThroughIt) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(64, 1);
        int read_back = 0;
        Worker user("user", [&] {
            // From here on, this thread's printf writes into Bob's side and its getchar reads from
            // it.
            pipe_install_as_stdio(p.bobs_side);
            vemi_thread_printf("answer=%d\r\n", 42);
            read_back = vemi_thread_getchar();
        });
        // "answer=42\r\n" is 11 bytes. The receive blocks until all of them have come through the
        // pipe.
        EXPECT_EQ(receive(p.alices_side, 11), "answer=42\r\n");
        send(p.alices_side, "Z");
        user.join();
        EXPECT_EQ(read_back, 'Z');
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

TEST(Pipe, PushedBackBytesComeFirstInOrderAndAreBounded) {
    run_firmware([] {
        PipeSideBundle p = pipe_alloc(8, 1);
        send(p.alices_side, "new");
        // Pushed-back bytes go ahead of the 3 already received, and later pushes go after earlier
        // ones: "ab" + "cd" + "new" = 7 bytes.
        EXPECT_EQ(pipe_push_back(p.bobs_side, "ab", 2), 2u);
        EXPECT_EQ(pipe_push_back(p.bobs_side, "cd", 2), 2u);
        EXPECT_EQ(pipe_bytes_available(p.bobs_side), 7u);
        EXPECT_EQ(receive(p.bobs_side, 7), "abcdnew");
        // With the 8-byte buffer empty, only 8 of the 10 bytes fit and the first 8 are kept.
        EXPECT_EQ(pipe_push_back(p.bobs_side, "0123456789", 10), 8u);
        EXPECT_EQ(receive(p.bobs_side, 8), "01234567");
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

// copied is what reaches the destination, without the terminator. found says whether the
// terminator was seen.
struct CopyCase {
    const char* source;
    const char* terminator;
    bool found;
    const char* copied;
    const char* left;  // still to be received from the source
};

class PipeCopyUntil : public testing::TestWithParam<CopyCase> {};

TEST_P(PipeCopyUntil, CopiesUpToTheTerminator) {
    const CopyCase& c = GetParam();
    run_firmware([&] {
        PipeSideBundle source = pipe_alloc(64, 1);
        PipeSideBundle dest = pipe_alloc(64, 1);
        send(source.alices_side, c.source);
        // Without the break, pipe_copy_until would keep waiting for more source bytes that never
        // come.
        if (!c.found) pipe_free(source.alices_side);  // the source ends
        EXPECT_EQ(pipe_copy_until(source.bobs_side, dest.alices_side, c.terminator), c.found);
        // Reads back everything forwarded, so a stray terminator byte or a lost byte would change
        // the string.
        EXPECT_EQ(receive(dest.bobs_side, pipe_bytes_available(dest.bobs_side)), c.copied);
        EXPECT_EQ(receive(source.bobs_side, pipe_bytes_available(source.bobs_side)), c.left);
        // In the found case the source is freed only after its remainder has been read.
        if (c.found) pipe_free(source.alices_side);
        pipe_free(source.bobs_side);
        pipe_free(dest.alices_side);
        pipe_free(dest.bobs_side);
    });
}

// Tracing the third case: after "ab", "\r\n\r" matches three bytes of "\r\n\r\n> ". The next "\r"
// does not match the expected "\n", so those three bytes are forwarded and the match starts again
// at that "\r". The rest then matches in full, giving "ab\r\n\r". In "abcabd!" the match "ab"
// fails at "c", so "abc" is forwarded and "!" stays in the source.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeCopyUntil,
    testing::Values(CopyCase{"abc\r\n> rest", "\r\n> ", true, "abc", "rest"},
                    // A partial match fails at its third byte and a new one starts inside it.
                    CopyCase{"x\r\n\r\n\r\n> y", "\r\n\r\n> ", true, "x\r\n", "y"},
                    CopyCase{"ab\r\n\r\r\n\r\n> ", "\r\n\r\n> ", true, "ab\r\n\r", ""},
                    CopyCase{"aab", "ab", true, "a", ""},
                    CopyCase{"abcabd!", "abd", true, "abc", "!"},
                    CopyCase{"no prompt", "\r\n> ", false, "no prompt", ""},
                    // A partial match at the end of the source is forwarded too.
                    CopyCase{"tail \r\n", "\r\n> ", false, "tail \r\n", ""}));

TEST(Pipe, CopyUntilSkipsWithoutADestinationAndFailsOnAShortWrite) {
    run_firmware([] {
        PipeSideBundle source = pipe_alloc(64, 1);
        send(source.alices_side, "junk>after");
        // With no destination, bytes up to ">" are dropped and the terminator is consumed, leaving
        // the 5 bytes "after".
        EXPECT_TRUE(pipe_copy_until(source.bobs_side, nullptr, ">"));
        EXPECT_EQ(receive(source.bobs_side, 5), "after");

        PipeSideBundle dest = pipe_alloc(4, 1);
        pipe_free(dest.bobs_side);  // nobody reads: only 4 bytes fit
        send(source.alices_side, "0123456789>");
        // The destination takes only 4 of the 10 bytes before ">". The short write makes the copy
        // return false even though a terminator is there.
        EXPECT_FALSE(pipe_copy_until(source.bobs_side, dest.alices_side, ">"));
        pipe_free(dest.alices_side);
        pipe_free(source.alices_side);
        pipe_free(source.bobs_side);
    });
}

// Each misuse ends the process with exit code 70 and the quoted message on stderr.
TEST_F(PipeDeathTest, MisuseIsFatal) {
    EXPECT_EXIT(run_firmware([] {
                    PipeSideBundle p = pipe_alloc(8, 1);
                    pipe_attach_to_event_loop(p.bobs_side, vemi_event_loop_alloc());
                    pipe_free(p.bobs_side);
                }),
                testing::ExitedWithCode(70), "pipe side freed while attached to an event loop");
    EXPECT_EXIT(run_firmware([] {
                    PipeSideBundle p = pipe_alloc(8, 1);
                    VemiEventLoop* loop = vemi_event_loop_alloc();
                    pipe_attach_to_event_loop(p.bobs_side, loop);
                    pipe_attach_to_event_loop(p.bobs_side, loop);
                }),
                testing::ExitedWithCode(70), "pipe side already attached to an event loop");
    EXPECT_EXIT(run_firmware([] {
                    PipeSideBundle p = pipe_alloc(8, 1);
                    pipe_attach_to_event_loop(p.bobs_side, vemi_event_loop_alloc());
                    // Passing the In direction flag is fatal, while 0, Edge and Once are accepted
                    // in the tests above.
                    pipe_set_broken_callback(
                        p.bobs_side, [](PipeSide*, void*) {}, VemiEventLoopEventIn);
                }),
                testing::ExitedWithCode(70), "pipe callback flags carry a direction");
}
