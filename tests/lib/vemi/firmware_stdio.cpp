/*
 * Thin wrappers that make standard C library calls to print, assert and read a character.
 */
#include "firmware_stdio.h"

void fw_print_greeting(int n) {
    printf("hello %d", n);
}

void fw_put_text(const char* text) {
    puts(text);
    putchar('!');
    putchar('\n');
}

void fw_assert_positive(int n) {
    assert(n > 0);
}

int fw_read_char() {
    return getchar();
}
