; picupload's own serial bootloader for the PIC16F876A (20 MHz crystal, 115200 8N1).
;
; Where it lives. Its code takes the top 144 words, 0x1F70-0x1FFF, plus words 0x0000-0x0002
; (the jump to it at reset). 96 words do not hold a bootloader that receives whole frames before
; writing, rewrites partial blocks, moves the reset vector and refuses to write itself, so it
; takes 48 words more than the 96 the host keeps clear. The host still trims its frames at 0x1FA0
; only; words 0x1F70-0x1F9F, which it does send, are refused here ("N"), so an image that uses
; them fails with a frame error instead of overwriting the bootloader.
;
; Why 96 words are not enough. The smallest version of this design, written out instruction by
; instruction (USART set up with RCSTA first, the timer seeded from SPBRG's value, a 16-word
; buffer that wraps instead of a length check before each byte, the region test as one rotate of
; EEADRH), is 129 words:
;   USART set-up and timer seed 10, byte receive with the running sum and the start-up
;   timeout 11, waiting for the first poll 4, the answers ("1K", "K", "N") and the next frame's
;   start 9, frame header with the poll check 10, frame into RAM 8, checksum 3, length refusal 4,
;   write set-up 9; then per word: address into EEADR/EEADRH 4, refusal of 0x1FA0 and above 5,
;   block 0 moved to APP_BLOCK 8, flash read with its two required NOPs 6, choice between the
;   frame's word and the word as it stands 6, copy of the frame's word 6, the 55/AA write sequence
;   with its NOPs 10, next word and end of frame 10; application entry 6.
; The whole-frame buffer, the read-modify-write, the block 0 move and the region refusal take
; about 40 of those words; a bootloader without them would fit, but could not keep the host's
; rules (frames start anywhere inside a block, and the reset vector is the application's).
;
; What it answers:
;   - bytes before the first 0xC1 (the opening frame 1D 02 1C 3B) are ignored;
;   - 0xC1 is answered "1K", and again wherever a frame would begin: no frame starts with 0xC1,
;     so a host that comes back without a reset (a second upload) is answered too;
;   - a code frame: address high, address low, byte count 2N, N words low byte first, checksum
;     (all bytes sum to 0). The whole frame is received into RAM before any flash is touched, so
;     no byte meets the two-byte receive FIFO while the processor stalls on a write. Then the
;     words are written in the chip's aligned 4-word blocks; words of a block that the frame does
;     not cover are read first and written back unchanged. "K" once written;
;   - "N" for a bad checksum, a count of 0 or more than 96 bytes (48 words: the frame buffer is
;     the general purpose RAM of bank 2), or a frame that reaches 0x1F70 or above. Words of such
;     a frame below 0x1F70 may have been written; the host reports the frame failed.
;
; How the application is entered. The reset vector belongs to the bootloader: words
; 0x0000-0x0002 jump to it and are never written by it. The application's first block, words
; 0x0000-0x0003 of its HEX file, is written instead to 0x1FF8-0x1FFB. When no 0xC1 arrives within
; about half a second after reset, the bootloader leaves the USART on as it set it (115200 8N1,
; RC6/TX an output idling high: switching it off would glitch the line), selects bank 0 and code
; page 0 and runs those four words, then jumps to 0x0004. They must therefore not depend on
; where they stand: the usual "goto start", with or without setting PCLATH first, is fine; a
; computed jump on PCL is not. Words of that block that
; the image does not give keep what they held (a fresh chip: goto 0x0000, three nops), as any
; partly written block does. A chip that holds no application yet starts the bootloader again.

        processor 16f876a
        #include <p16f876a.inc>
        __config _HS_OSC & _WDT_OFF & _PWRTE_ON & _BOREN_OFF & _LVP_OFF & _CPD_OFF & _WRT_OFF & _DEBUG_OFF & _CP_OFF
        errorlevel -302, -306

BOOT_START  equ 0x1F70
APP_BLOCK   equ 0x1FF8          ; where the application's words 0x0000-0x0003 are kept
MAX_BYTES   equ .96             ; data bytes of one frame: 48 words, the GPR of bank 2

        cblock 0x70             ; the RAM shared by all banks: no bank switching for these
          address_high, address_low, count, left, skip, sum, accepted
          timer_low, timer_high, timer_outer
        endc

        org 0x0000
        bsf PCLATH, 3
        bsf PCLATH, 4
        goto boot

        org BOOT_START
answer_poll:
        movlw '1'               ; the transmitter takes two bytes at once
        movwf TXREG
        movlw 'K'
reply:
        clrf STATUS             ; bank 0 for the USART
        movwf TXREG             ; the previous answer left a whole frame ago
frame:
        clrf sum
        call receive
        movwf address_high
        xorlw 0xC1              ; no frame starts so (words end at 0x1FFF): a poll again
        btfsc STATUS, Z
        goto answer_poll
        call receive
        movwf address_low
        call receive
        movwf count
        movwf left              ; data bytes still to come
        decf count, w           ; 0 or more than MAX_BYTES: refused (bit 0 of accepted clear)
        sublw MAX_BYTES - 1
        rlf accepted, f
        movlw 0x10              ; the buffer: 0x110-0x16F
        movwf FSR
        bsf STATUS, IRP
store_byte:
        call receive
        btfsc accepted, 0       ; a refused frame is read to its end but not stored
        movwf INDF
        incf FSR, f
        decfsz left, f
        goto store_byte
        call receive            ; the checksum
        btfss accepted, 0
        goto refuse
        movf sum, f
        btfss STATUS, Z
        goto refuse

        movf address_low, w     ; start at the first word's block
        andlw 3
        movwf skip
        xorwf address_low, f
        movlw 0x10
        movwf FSR
        bsf STATUS, RP0         ; bank 3
        bsf STATUS, RP1
        bsf EECON1, EEPGD
write_word:
        movlw low (0x2000 - BOOT_START) ; refuse from BOOT_START on, and beyond the chip
        addwf address_low, w
        movf address_high, w
        btfsc STATUS, C
        addlw 1
        andlw 0xE0
        btfss STATUS, Z
        goto refuse
        bcf STATUS, RP0         ; bank 2
        movf address_high, w
        movwf EEADRH
        movf address_low, w
        movwf EEADR
        andlw 0xFC
        iorwf address_high, w
        btfss STATUS, Z
        goto read_word
        decf EEADRH, f          ; block 0 goes to APP_BLOCK: the chip keeps 5 bits of EEADRH
        movlw low APP_BLOCK
        iorwf EEADR, f
read_word:                      ; the word as it stands, kept where the frame does not cover it
        bsf STATUS, RP0
        bsf EECON1, RD
        nop
        nop
        bcf STATUS, RP0
        decf skip, f            ; a word of the block before the frame's first
        btfss skip, 7
        goto program_word
        movf count, f           ; or after its last: count is the data bytes still to write
        btfsc STATUS, Z
        goto program_word
        decf count, f
        decf count, f
        movf INDF, w
        movwf EEDATA
        incf FSR, f
        movf INDF, w
        movwf EEDATH
        incf FSR, f
program_word:                   ; the processor stalls until the block is written
        bsf STATUS, RP0
        bsf EECON1, WREN        ; again after each read: gpsim's model disarms writes on a read
        movlw 0x55
        movwf EECON2
        movlw 0xAA
        movwf EECON2
        bsf EECON1, WR
        nop
        nop
        incf address_low, f
        btfsc STATUS, Z
        incf address_high, f
        movf address_low, w     ; to the end of the block
        andlw 3
        btfss STATUS, Z
        goto write_word
        movf count, f           ; while words are left
        btfss STATUS, Z
        goto write_word
        movlw 'K'
        goto reply
refuse:
        movlw 'N'
        goto reply

receive:                        ; the next byte in W, added to sum
        btfss PIR1, RCIF
        goto receive
        movf RCREG, w
        addwf sum, f
        return

boot:
        bsf PORTC, 6            ; TX idles high from the moment it is an output
        bsf STATUS, RP0
        movlw .10               ; 20 MHz / (16 x 11) = 113636 baud, 1.4 % from 115200
        movwf SPBRG
        movlw (1 << TXEN) | (1 << BRGH)
        movwf TXSTA
        bcf TRISC, 6            ; gpsim's USART drives TX only through an output pin
        bcf STATUS, RP0
        movlw (1 << SPEN) | (1 << CREN)
        movwf RCSTA
        clrf timer_outer
wait_poll:                      ; 8 x 65536 turns of 5 cycles: about 0.5 s
        btfss PIR1, RCIF
        goto no_byte
        movf RCREG, w
        xorlw 0xC1
        btfsc STATUS, Z
        goto answer_poll
no_byte:
        decfsz timer_low, f
        goto wait_poll
        decfsz timer_high, f
        goto wait_poll
        incf timer_outer, f
        btfss timer_outer, 3
        goto wait_poll
        nop                     ; the one free word: the code ends right before APP_BLOCK
run_application:                ; PCLATH is 0 from here: the next words run in sequence
        clrf PCLATH
        if $ != APP_BLOCK
        error "the application's first words must follow run_application"
        endif
        org APP_BLOCK
        goto 0x0000             ; no application yet: page 0's reset vector, the bootloader
        nop
        nop
        nop
        goto 0x0004
        end
