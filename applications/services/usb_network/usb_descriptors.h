/*
 * What the device tells a computer on the USB cable about itself: the device, configuration,
 * string and BOS descriptors of a CDC-NCM network adapter, and the answers to its vendor
 * requests (the WebUSB landing page, the Microsoft OS 2.0 descriptor set that binds the
 * adapter to the computer's NCM driver).
 *
 * The USB device stack asks for these during enumeration. The host board has no USB
 * controller: the link's host side is the interface table's addresses on the host, so nothing
 * enumerates the device there and these are checked as they are built.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "usb_network.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USB_NETWORK_VID 0x3A5Eu
#define USB_NETWORK_PID 0x0B01u

#define USB_DEVICE_DESCRIPTOR_SIZE 18u
#define USB_CONFIG_DESCRIPTOR_SIZE 94u
#define USB_BOS_DESCRIPTOR_SIZE 57u
#define USB_MS_OS_20_SET_SIZE 178u

#define USB_STRING_MAC 5 /* the host side's MAC address as 12 hex digits */
#define USB_VENDOR_REQUEST_WEBUSB 1
#define USB_VENDOR_REQUEST_MS_OS_20 2

size_t usb_descriptor_device(uint8_t out[USB_DEVICE_DESCRIPTOR_SIZE]);
/* The configuration at high or full speed; other_speed gives it as the other-speed one. */
size_t usb_descriptor_config(bool high_speed, bool other_speed,
                             uint8_t out[USB_CONFIG_DESCRIPTOR_SIZE]);
size_t usb_descriptor_bos(uint8_t out[USB_BOS_DESCRIPTOR_SIZE]);
/* String index (0: the languages); serial is the device's unique id, mac the host side's
 * address. 0 for an index the device has no string at. */
size_t usb_descriptor_string(uint8_t index, const char* serial, const uint8_t mac[6], uint8_t* out,
                             size_t capacity);
/* A vendor request's answer: its length, or -1 to stall it. */
long usb_vendor_request(const UsbNetworkSettings* settings, uint8_t request, uint16_t value,
                        uint16_t index, uint8_t* out, size_t capacity);

#ifdef __cplusplus
}
#endif
