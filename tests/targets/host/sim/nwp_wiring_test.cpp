// The main processor's side of the co-processor wiring as the firmware sees it through the HAL:
// USART1's DMA transfers end in its interrupt, the request line's edges reach a GPIO interrupt
// callback, and the co-processor reset drives the reset and boot-mode nets as the device does.

#include "sim/nwp/nwp_wiring.h"

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi_hal/vemi_hal_gpio.h>
#include <vemi_hal/vemi_hal_power.h>
#include <vemi_hal/vemi_hal_serial.h>

#include <vector>

#include "firmware_run.h"
#include "hal/board_gpio.h"
#include "hal/board_serial.h"

namespace {

void fresh_board() {
    sim::board_nwp_wiring().reset_state();
    board_serial_reset();
    board_gpio_reset();
}

struct SerialSeen {
    std::vector<VemiHalSerialEvent> events;
    std::vector<bool> in_isr;
    std::vector<uint64_t> at_us;
};

// A watcher for the length of one test body.
struct Watching {
    sim::Net& net;
    int id;
    Watching(sim::Net& n, sim::Net::Watch w) : net(n), id(n.watch(std::move(w))) {}
    ~Watching() { net.unwatch(id); }
};

void on_serial(VemiHalSerialHandle*, VemiHalSerialEvent event, void* context) {
    auto* seen = static_cast<SerialSeen*>(context);
    seen->events.push_back(event);
    seen->in_isr.push_back(kernel_in_isr());
    seen->at_us.push_back(kernel_time_us());
}

}  // namespace

TEST(NwpWiring, Usart1TransfersEndInItsInterrupt) {
    run_firmware([] {
        fresh_board();
        VemiHalSerialHandle* h = vemi_hal_serial_control_acquire(VemiHalSerialIdUsart1);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(vemi_hal_serial_control_acquire(VemiHalSerialIdUsart1), nullptr);  // one owner
        EXPECT_EQ(vemi_hal_serial_control_acquire(VemiHalSerialIdUsart6), nullptr);  // the console
        SerialSeen seen;
        vemi_hal_serial_init(h, 11250000);
        vemi_hal_serial_set_hw_flow_control(h, VemiHalSerialHwFlowControlRtsCts);
        vemi_hal_serial_set_callback(h, on_serial, &seen);

        // The far end: the co-processor's UART, driven directly.
        sim::UartPort& far = sim::board_nwp_wiring().uart.b();
        far.set_baud(11250000);
        far.set_flow_control(true);
        std::vector<uint8_t> out(1024, 0x3C), in(1024, 0), back(1024, 0);
        for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 7);
        ASSERT_TRUE(far.rx_dma_start(in.data(), in.size()));
        ASSERT_TRUE(vemi_hal_serial_dma_rx_start(h, back.data(), back.size()));
        ASSERT_TRUE(vemi_hal_serial_dma_tx(h, out.data(), out.size()));
        ASSERT_TRUE(far.tx_dma_start(out.data(), out.size()));
        vemi_delay_ms(5);
        ASSERT_EQ(seen.events.size(), 2u);
        EXPECT_EQ(seen.events[0], VemiHalSerialRxEventData);
        EXPECT_EQ(seen.events[1], VemiHalSerialTxEventComplete);
        EXPECT_EQ(seen.in_isr, (std::vector<bool>{true, true}));
        EXPECT_EQ(in, out);
        EXPECT_EQ(back, out);

        // A late interrupt: the transfer ended, its report comes 200 us later, and a stop in
        // between does not take it back.
        board_serial_set_irq_latency_us(VemiHalSerialIdUsart1, 200);
        ASSERT_TRUE(vemi_hal_serial_dma_rx_start(h, back.data(), 4));
        uint64_t t0 = kernel_time_us();
        ASSERT_TRUE(far.tx_dma_start(out.data(), 4));
        vemi_delay_us(10);
        vemi_hal_serial_dma_rx_stop(h);
        vemi_delay_ms(1);
        ASSERT_EQ(seen.events.size(), 3u);
        EXPECT_EQ(seen.events[2], VemiHalSerialRxEventData);
        EXPECT_GE(seen.at_us[2] - t0, 200u);

        // Polled bytes both ways.
        const uint8_t leader = 0x55;
        EXPECT_TRUE(vemi_hal_serial_tx(h, &leader, 1, 1000));
        EXPECT_TRUE(vemi_hal_serial_tx_wait_complete(h, 1000));
        uint8_t got = 0;
        ASSERT_TRUE(far.rx_read(&got));
        EXPECT_EQ(got, 0x55);
        far.tx_write(&leader, 1);
        vemi_delay_ms(1);
        ASSERT_TRUE(vemi_hal_serial_rx_available(h));
        EXPECT_EQ(vemi_hal_serial_rx(h), 0x55);
        EXPECT_FALSE(vemi_hal_serial_rx_available(h));

        // A far end in reset holds RTS at stop: a polled send cannot complete.
        far.set_powered(false);
        uint64_t before = kernel_time_us();
        EXPECT_TRUE(vemi_hal_serial_tx(h, &leader, 1, 1000));  // into the holding register
        EXPECT_FALSE(vemi_hal_serial_tx_wait_complete(h, 1000));
        EXPECT_GE(kernel_time_us() - before, 1000000u);
        vemi_hal_serial_clear(h);
        vemi_hal_serial_control_release(h);
    });
}

namespace {

struct EdgeSeen {
    int count = 0;
    bool remove_itself = false;
};

void on_edge(void* context) {
    auto* seen = static_cast<EdgeSeen*>(context);
    seen->count++;
    if (seen->remove_itself) vemi_hal_gpio_remove_int_callback(&gpio_nwp_irq);
}

}  // namespace

TEST(NwpWiring, RequestLineEdgesAndTheSyncPulse) {
    run_firmware([] {
        fresh_board();
        sim::Net& request = sim::board_nwp_wiring().request;
        int far = request.attach();
        EdgeSeen seen{0, true};
        vemi_hal_gpio_init(&gpio_nwp_irq, VemiHalGpioModeInterruptFall, VemiHalGpioPullNo,
                           VemiHalGpioSpeedLow);
        vemi_hal_gpio_add_int_callback(&gpio_nwp_irq, on_edge, &seen);
        EXPECT_TRUE(vemi_hal_gpio_read(&gpio_nwp_irq));
        request.drive(far, sim::Net::DriveLow);
        EXPECT_FALSE(vemi_hal_gpio_read(&gpio_nwp_irq));
        request.drive(far, sim::Net::Release);   // a rising edge: not selected
        request.drive(far, sim::Net::DriveLow);  // the callback removed itself after the first
        request.drive(far, sim::Net::Release);
        vemi_delay_ms(1);
        EXPECT_EQ(seen.count, 1);

        // The main processor's own pulse: open drain low, then let go.
        std::vector<bool> levels;
        Watching watching(request, [&](bool level) { levels.push_back(level); });
        vemi_hal_gpio_init(&gpio_nwp_irq, VemiHalGpioModeOutputOpenDrain, VemiHalGpioPullNo,
                           VemiHalGpioSpeedLow);
        vemi_hal_gpio_write(&gpio_nwp_irq, false);
        vemi_hal_gpio_write(&gpio_nwp_irq, true);
        EXPECT_EQ(levels, (std::vector<bool>{false, true}));
    });
}

TEST(NwpWiring, CoProcessorResetPulses) {
    for (bool to_dfu : {false, true}) {
        run_firmware([to_dfu] {
            fresh_board();
            sim::NwpWiring& wiring = sim::board_nwp_wiring();
            std::vector<std::pair<uint64_t, bool>> reset_edges, boot_edges;
            Watching r(wiring.reset, [&](bool l) { reset_edges.push_back({kernel_time_us(), l}); });
            Watching b(wiring.boot_mode, [&](bool l) {
                boot_edges.push_back({kernel_time_us(), l});
            });
            vemi_hal_power_reset_nwp(to_dfu);
            ASSERT_EQ(reset_edges.size(), 2u);
            EXPECT_FALSE(reset_edges[0].second);
            EXPECT_GE(reset_edges[1].first - reset_edges[0].first, 20000u);
            EXPECT_TRUE(wiring.reset.level());
            EXPECT_TRUE(wiring.boot_mode.level());  // both let go at the end
            if (!to_dfu) {
                EXPECT_TRUE(boot_edges.empty());
            } else {
                ASSERT_EQ(boot_edges.size(), 2u);
                EXPECT_LT(boot_edges[0].first, reset_edges[0].first + 1);
                EXPECT_GE(boot_edges[1].first - reset_edges[1].first, 150000u);
            }
        });
    }
}
