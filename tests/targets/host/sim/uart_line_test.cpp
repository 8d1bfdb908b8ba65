// The serial line model on the virtual board clock: byte timing at the line rate, DMA in both
// directions, RTS/CTS holding a transmitter back instead of losing bytes, FIFO overruns without
// flow control, and the faults a test can put on the wire.

#include "sim/nwp/uart_line.h"

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <kernel/kernel.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "kernel_run.h"

namespace {

constexpr uint32_t kBaud = 11250000;

struct Heard {
    uint64_t at_us;
    uint32_t events;
};

// A line between two ports at the link's rate, each recording what it is told.
struct Bench {
    sim::UartLine line;
    std::vector<Heard> a_heard, b_heard;

    Bench(bool flow_control) {
        for (sim::UartPort* p : {&line.a(), &line.b()}) {
            p->set_baud(kBaud);
            p->set_flow_control(flow_control);
            p->set_fifo_size(8);
        }
        line.a().set_notify([this](uint32_t e) { a_heard.push_back({kernel_time_us(), e}); });
        line.b().set_notify([this](uint32_t e) { b_heard.push_back({kernel_time_us(), e}); });
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t(1));
    return v;
}

uint64_t line_us(size_t bytes) {
    return uint64_t(std::ceil(double(bytes) * 10e6 / kBaud));
}

}  // namespace

TEST(UartLine, DmaFrameTakesTenBitTimesPerByteAndArrivesWhole) {
    run_on_kernel([] {
        Bench bench(true);
        std::vector<uint8_t> out = pattern(1024), in(1024, 0);
        ASSERT_TRUE(bench.line.b().rx_dma_start(in.data(), in.size()));
        uint64_t t0 = kernel_time_us();
        ASSERT_TRUE(bench.line.a().tx_dma_start(out.data(), out.size()));
        EXPECT_FALSE(bench.line.a().tx_dma_start(out.data(), out.size()));  // one at a time
        kernel_task_delay(5);

        ASSERT_EQ(bench.b_heard.size(), 1u);
        EXPECT_EQ(bench.b_heard[0].events, sim::UartEventRxDmaDone);
        EXPECT_EQ(bench.b_heard[0].at_us - t0, line_us(1024));  // 911 us for 1024 bytes
        ASSERT_EQ(bench.a_heard.size(), 1u);
        EXPECT_EQ(bench.a_heard[0].events, sim::UartEventTxDone);
        EXPECT_EQ(bench.a_heard[0].at_us, bench.b_heard[0].at_us);
        EXPECT_EQ(in, out);
        EXPECT_EQ(bench.line.bytes_started(sim::UartLine::AtoB), 1024u);
    });
}

TEST(UartLine, FlowControlHoldsTheSenderUntilTheReceiverMakesRoom) {
    run_on_kernel([] {
        Bench bench(true);
        std::vector<uint8_t> out = pattern(100);
        ASSERT_TRUE(bench.line.a().tx_dma_start(out.data(), out.size()));
        kernel_task_delay(10);
        // No transfer on the receiving side: the FIFO fills and RTS stops the sender.
        EXPECT_EQ(bench.line.b().rx_available(), 8u);
        EXPECT_FALSE(bench.line.b().rts());
        EXPECT_EQ(bench.line.a().tx_pending(), 92u);
        EXPECT_TRUE(bench.a_heard.empty());

        uint8_t byte = 0;
        ASSERT_TRUE(bench.line.b().rx_read(&byte));
        EXPECT_EQ(byte, 1);
        kernel_task_delay(1);
        EXPECT_EQ(bench.line.b().rx_available(), 8u);  // exactly one more came
        EXPECT_EQ(bench.line.a().tx_pending(), 91u);

        // A transfer takes the FIFO's bytes first, then the rest of the stream.
        std::vector<uint8_t> in(99, 0);
        uint64_t t0 = kernel_time_us();
        ASSERT_TRUE(bench.line.b().rx_dma_start(in.data(), in.size()));
        kernel_task_delay(1);
        EXPECT_EQ(in, std::vector<uint8_t>(out.begin() + 1, out.end()));
        ASSERT_EQ(bench.b_heard.size(), 1u);
        EXPECT_EQ(bench.b_heard[0].at_us - t0, line_us(91));
        EXPECT_EQ(bench.line.b().rx_take_overruns(), 0u);
        ASSERT_EQ(bench.a_heard.size(), 1u);
        EXPECT_EQ(bench.a_heard[0].events, sim::UartEventTxDone);
    });
}

TEST(UartLine, WithoutFlowControlAFullFifoLosesBytes) {
    run_on_kernel([] {
        Bench bench(false);
        std::vector<uint8_t> out = pattern(20);
        ASSERT_TRUE(bench.line.a().tx_dma_start(out.data(), out.size()));
        kernel_task_delay(2);
        EXPECT_EQ(bench.line.a().tx_pending(), 0u);
        EXPECT_EQ(bench.line.b().rx_available(), 8u);
        EXPECT_EQ(bench.line.b().rx_take_overruns(), 12u);
        EXPECT_EQ(bench.line.b().rx_take_overruns(), 0u);
    });
}

TEST(UartLine, PolledBytesAndByteNotification) {
    run_on_kernel([] {
        Bench bench(true);
        bench.line.b().set_rx_byte_notify(true);
        const uint8_t leader[3] = {0x55, 0xAA, 0x42};
        EXPECT_EQ(bench.line.a().tx_space(), 2u);
        EXPECT_EQ(bench.line.a().tx_write(leader, 3), 2u);  // the holding register takes two
        kernel_spin_us(2);
        EXPECT_EQ(bench.line.a().tx_write(leader + 2, 1), 1u);
        kernel_task_delay(1);
        // Each byte was announced on its own.
        ASSERT_EQ(bench.b_heard.size(), 3u);
        for (const Heard& h : bench.b_heard) EXPECT_EQ(h.events, sim::UartEventRxByte);
        uint8_t got[3];
        for (uint8_t& g : got) ASSERT_TRUE(bench.line.b().rx_read(&g));
        EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(leader, leader + 3));
        EXPECT_FALSE(bench.line.b().rx_read(got));
    });
}

TEST(UartLine, FaultsOnTheWire) {
    run_on_kernel([] {
        Bench bench(true);
        std::vector<uint8_t> out = pattern(16), in(14, 0);
        // Byte 3 gets a flipped bit, bytes 5 and 6 are lost.
        bench.line.set_fault(sim::UartLine::AtoB, [](uint64_t index, uint8_t& byte) {
            if (index == 3) byte ^= 0x10;
            return index != 5 && index != 6;
        });
        ASSERT_TRUE(bench.line.b().rx_dma_start(in.data(), in.size()));
        ASSERT_TRUE(bench.line.a().tx_dma_start(out.data(), out.size()));
        kernel_task_delay(1);
        std::vector<uint8_t> expected = out;
        expected[3] ^= 0x10;
        expected.erase(expected.begin() + 5, expected.begin() + 7);
        EXPECT_EQ(in, expected);

        // A held CTS stops the lane until released.
        bench.line.set_fault(sim::UartLine::AtoB, nullptr);
        bench.line.hold_cts(sim::UartLine::AtoB, true);
        ASSERT_TRUE(bench.line.a().tx_dma_start(out.data(), 4));
        kernel_task_delay(50);
        EXPECT_EQ(bench.line.a().tx_pending(), 4u);
        bench.line.hold_cts(sim::UartLine::AtoB, false);
        kernel_task_delay(1);
        EXPECT_EQ(bench.line.a().tx_pending(), 0u);
        EXPECT_EQ(bench.line.b().rx_available(), 4u);
    });
}

TEST(UartLine, AReceiverInResetStopsTheSenderAndAMismatchedRateGarbles) {
    run_on_kernel([] {
        Bench bench(true);
        std::vector<uint8_t> out = pattern(64), in(64, 0);
        ASSERT_TRUE(bench.line.b().rx_dma_start(in.data(), in.size()));
        ASSERT_TRUE(bench.line.a().tx_dma_start(out.data(), out.size()));
        kernel_spin_us(20);
        bench.line.b().set_powered(false);
        kernel_task_delay(1);  // the byte already on the wire finishes
        uint64_t pending = bench.line.a().tx_pending();
        EXPECT_GT(pending, 0u);
        kernel_task_delay(10);
        EXPECT_EQ(bench.line.a().tx_pending(), pending);  // held by RTS, nothing lost to the void
        EXPECT_TRUE(bench.b_heard.empty());
        bench.line.a().tx_dma_abort();
        EXPECT_EQ(bench.line.a().tx_pending(), 0u);
        kernel_task_delay(1);
        EXPECT_TRUE(bench.a_heard.empty());  // an aborted transfer does not report an end

        bench.line.b().set_powered(true);
        bench.line.b().set_baud(115200);
        const uint8_t byte = 0x55;
        ASSERT_EQ(bench.line.a().tx_write(&byte, 1), 1u);
        kernel_task_delay(1);
        uint8_t got = 0;
        ASSERT_TRUE(bench.line.b().rx_read(&got));
        EXPECT_NE(got, byte);
    });
}
