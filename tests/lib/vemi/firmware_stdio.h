// Firmware code used by the tests: C library calls as a firmware thread makes them.
#pragma once

void fw_print_greeting(int n);
void fw_put_text(const char* text);
void fw_assert_positive(int n);
int fw_read_char();
