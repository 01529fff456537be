; picupload's own serial bootloader for the PIC16F876A (20 MHz crystal, 115200 8N1).
;
; Where it lives. Its code takes the top 144 words, 0x1F70-0x1FFF, plus words 0x0000-0x0003
; (the jump to it at reset). A real board's bootloader takes 96 (0x1FA0-0x1FFF), and the host
; trims its frames at 0x1FA0 only, so words 0x1F70-0x1F9F, which it does send, are refused here
; ("N"): an image that uses them fails with a frame error instead of overwriting the bootloader.
;
; Why not 96 words. Word by word: USART set-up and timer seed 10; frame header with the poll, the
; first-poll gate, the length verdict and the buffer 18; frame into RAM and checksum 10; write
; set-up 10; refusal of 0x1F70 and above 8; block 0 moved to APP_BLOCK 7; flash read with its two
; ignored words 5; choice between the frame's word and the word as it stands 5; copy 7; next word,
; end of block and frame 7; answers 6; first poll and entry block erase 14; the 55/AA write sequence
; with the step to the next word 19; byte receive with the timeout 14; entry block 4: 144. The same
; design without the refusal, its "N" loaded inside the checksum test and block 0's move made once
; per frame before the loop, assembles to 134 words and passes the board's other tests; 96 stays 38
; words away. What the chip and the line dictate alone, the USART set-up 10, a receive with a 0.65 s
; timeout 14, the unlock sequence with the address step 19 and the entry block 4, is 47 words; that
; leaves 49, where the protocol (poll, header, length verdict, buffer, checksum, answers) takes 37
; and writing a frame safely 50: set-up with block 0's move 16, each word read back, chosen, copied
; and written 24, the entry block's erase 10. Other shapes were counted and gain nothing:
; pre-reading the frame's blocks into RAM after the header, so that the write always copies, needs a
; second loop over the blocks and a second address set-up, which cost more than the 5-word choice
; they replace; receiving the header through the data loop needs the count recognised inside it;
; erasing APP_BLOCK through the frame path needs 8 bytes of 0xFF in RAM, as dear to set as the erase
; loop; TMR0 or TMR1 for the timeout need set-up and still a counter; a smaller frame buffer saves
; no code. Ending the wait for ever once a session began would save 2 words, but would start the
; program 0.65 s after an upload, before the user's reset. And a bootloader that does not fit cannot
; drop its refusal: the host keeps only 0x1FA0 and up out of its frames. The board (picboot-sim
; --board) tells its operator why it refused a frame.
;
; What it answers:
;   - bytes before the first 0xC1 (the opening frame 1D 02 1C 3B) are ignored;
;   - 0xC1 is answered "1K", and again wherever a frame would begin: no frame starts with 0xC1,
;     so a host that comes back without a reset (a second upload) is answered too; before "K"
;     it erases its entry block (below);
;   - a code frame: address high, address low, byte count 2N, N words low byte first, checksum
;     (all bytes sum to 0). The whole frame is received into RAM before any flash is touched, so
;     no byte meets the two-byte receive FIFO while the processor stalls on a write. Then the
;     words are written in the chip's aligned 4-word blocks; words of a block that the frame does
;     not cover are read first and written back unchanged. "K" once written;
;   - "N" for a bad checksum, a count of 0 or more than 96 bytes (48 words: the frame buffer is
;     the general purpose RAM of bank 2), or a frame that reaches 0x1F70 or above. Blocks of such
;     a frame below 0x1F70 may have been written; the host reports the frame failed.
;
; How the program is entered. Words 0x0000-0x0003 belong to the bootloader and are never written
; by it. The program's first block, words 0x0000-0x0003 of its HEX file, is written instead to
; APP_BLOCK, 0x1FFC-0x1FFF, which each upload erases at its first poll: an image without those
; words leaves it erased. When no 0xC1 arrives within about 0.65 s after reset, the bootloader
; leaves the USART on as it set it (115200 8N1, RC6/TX an output), selects bank 0 and clears
; PCLATH, and runs those four words. From an erased block, or from words that do not jump away,
; the processor runs on past 0x1FFF into 0x0000, where the USART being on (a reset turns it off)
; sends it to 0x0004 with PCLATH 0, as on an erased chip. The four words must not depend on where
; they stand, and must not turn the USART off or set PCLATH's page bits and then run on: the usual
; "goto start", with or without setting PCLATH first, is fine; a computed jump on PCL is not. Words
; of the block that the image does not give are erased. A chip that holds no program yet keeps
; the block as the bootloader's HEX file has it, which starts the bootloader again; a program
; that runs on through erased words up to 0x1F70 reaches it with PCLATH 0, where its first call
; goes astray: a reset then starts the bootloader as usual.

        processor 16f876a
        #include <p16f876a.inc>
        __config _HS_OSC & _WDT_OFF & _PWRTE_ON & _BOREN_OFF & _LVP_OFF & _CPD_OFF & _WRT_OFF & _DEBUG_OFF & _CP_OFF
        errorlevel -302, -306

BOOT_START  equ 0x1F70
APP_BLOCK   equ 0x1FFC          ; the program's words 0x0000-0x0003; must end at 0x1FFF
MAX_BYTES   equ .96             ; data bytes of one frame: 48 words, the GPR of bank 2

        cblock 0x70             ; the RAM shared by all banks
          address_high, address_low, count, left, skip, sum
          timer_low, timer_high, timer_outer
        endc

        org 0x0000
        btfsc RCSTA, SPEN       ; off after any reset, on when run on from APP_BLOCK
        goto 0x0004             ; PCLATH is 0 then
        decf PCLATH, f          ; 0 after a reset: 0x1F, this page
        goto boot

        org BOOT_START
boot:
        movlw (1 << SPEN) | (1 << CREN)
        movwf RCSTA
        bsf STATUS, RP0
        movlw (1 << TXEN) | (1 << BRGH)
        movwf TXSTA
        movlw .10               ; 20 MHz / (16 x 11) = 113636 baud, 1.4 % from 115200
        movwf SPBRG
        bcf TRISC, 6            ; gpsim's USART drives TX only through an output pin
        bcf STATUS, RP0
        movwf timer_outer       ; 10 x 65536 turns of 5 cycles: about 0.65 s
frame:                          ; bank 0; IRP set once a poll was answered
        clrf sum
        call receive
        movwf address_high
        xorlw 0xC1              ; no frame starts so (words end at 0x1FFF): a poll again
        btfsc STATUS, Z
        goto answer_poll
        btfss STATUS, IRP       ; before the first poll, other bytes are ignored
        goto frame
        call receive
        movwf address_low
        call receive
        movwf left              ; data bytes still to come
        addlw -1
        movwf count
        sublw MAX_BYTES - 1     ; C: 1 to MAX_BYTES bytes
        rrf count, f            ; words left - 1, bit 7 set when the length is accepted
        movlw 0x10              ; the buffer: 0x110-0x16F
        movwf FSR
store_byte:
        call receive
        btfsc count, 7          ; a refused frame is read to its end but not stored
        movwf INDF
        incf FSR, f
        decfsz left, f
        goto store_byte
        call receive            ; the checksum: Z when all bytes sum to 0
        btfsc STATUS, Z
        btfss count, 7
        goto refuse

        bsf STATUS, RP1         ; bank 2 until the answer
        movf address_high, w
        movwf EEADRH
        movf address_low, w
        andlw 3
        movwf skip              ; words of the first block before the frame's first
        xorwf address_low, w
        movwf EEADR             ; the first block's first word
        movlw 0x10
        movwf FSR
block:                          ; refuse from BOOT_START on: EEADRH:EEADR + 0x2000 - BOOT_START
        movlw 0x100 - low BOOT_START
        addwf EEADR, w
        movf EEADRH, w
        btfsc STATUS, C
        addlw 1
        addlw 0x100 - (high BOOT_START + 1)
        btfsc STATUS, C
        goto refuse
        movf EEADR, w           ; block 0 goes to APP_BLOCK; only a first block can be block 0
        iorwf EEADRH, w
        btfss STATUS, Z
        goto read_word
        decf EEADRH, f          ; 0xFF: the chip keeps 5 bits, 0x1F
        movlw low APP_BLOCK
        movwf EEADR
read_word:                      ; the word as it stands, kept where the frame does not cover it
        bsf STATUS, RP0
        bsf EECON1, RD          ; EEPGD was set by the erase at the first poll
        nop
        nop
        bcf STATUS, RP0
        decf skip, f            ; a word before the frame's first
        btfss skip, 7
        goto program_word
        btfss count, 7          ; or after its last
        goto program_word
        decf count, f
        movf INDF, w
        movwf EEDATA
        incf FSR, f
        movf INDF, w
        movwf EEDATH
        incf FSR, f
program_word:
        call program
        movf EEADR, w           ; to the end of the block
        andlw 3
        btfss STATUS, Z
        goto read_word
        btfsc count, 7          ; while words are left
        goto block
written:
        movlw 'K'
reply:
        bcf STATUS, RP1         ; bank 0, IRP kept
        movwf TXREG             ; the previous answer left a whole frame ago
        goto frame
refuse:
        movlw 'N'
        goto reply

answer_poll:                    ; bank 0
        movlw '1'               ; the transmitter takes it and "K" at once
        movwf TXREG
        bsf STATUS, IRP         ; the buffer's bank, and: a session has begun
        bsf STATUS, RP1
        movlw 0xFF              ; the entry block erased, so that an image without words
        movwf EEDATA            ; 0x0000-0x0003 runs on into 0x0004
        movwf EEDATH
        movwf EEADRH
        movlw low APP_BLOCK
        movwf EEADR
erase:                          ; all four words written: the chip wants each of its latches set
        call program
        btfsc EEADR, 7          ; 0x1FFD-0x1FFF, then 0x0004
        goto erase
        goto written

program:                        ; EEDATH:EEDATA into the word at EEADRH:EEADR, then the next word
        bsf STATUS, RP0
        movlw (1 << EEPGD) | (1 << WREN) ; WREN again after each read: gpsim disarms writes on one
        movwf EECON1
        movlw 0x55
        movwf EECON2
        movlw 0xAA
        movwf EECON2
        bsf EECON1, WR          ; the processor stalls on a block's last word until it is written
        nop
        nop
        bcf STATUS, RP0
        incf EEADR, f
        btfss STATUS, Z
        return
        incf EEADRH, f
        movf EEADRH, w          ; 0 past 0x1FFF only: APP_BLOCK, block 0's place, is followed by 0x0004
        btfsc STATUS, Z
        bsf EEADR, 2
        return

received:
        movf RCREG, w
        addwf sum, f
        return
receive:                        ; the next byte in W, added to sum (Z: the sum is 0); bank 0
        btfsc PIR1, RCIF
        goto received
        decfsz timer_low, f
        goto receive
        decfsz timer_high, f
        goto receive
        btfsc STATUS, IRP       ; once a session has begun: wait for ever
        goto receive
        decfsz timer_outer, f
        goto receive
run_program:                    ; no poll after reset: the program's first block, with PCLATH 0
        clrf PCLATH
        if $ != APP_BLOCK
        error "the program's first words must follow run_program"
        endif
        org APP_BLOCK           ; until the first upload: the bootloader again
        decf PCLATH, f
        goto boot
        end
