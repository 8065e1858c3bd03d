/* The pinned public root bundle, embedded as read-only data with a trailing NUL. */
    .section .rodata
    .balign 16
    .global qv_roots_pem
    .type qv_roots_pem, @object
qv_roots_pem:
    .incbin QV_ROOTS_FILE
    .byte 0
    .global qv_roots_pem_end
qv_roots_pem_end:
    .section .note.GNU-stack,"",@progbits
