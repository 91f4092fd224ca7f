    .section .rodata
    .global vorelin_icon_png
    .global vorelin_icon_png_end
    .balign 16
vorelin_icon_png:
    .incbin VORELIN_ICON_PATH
vorelin_icon_png_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
