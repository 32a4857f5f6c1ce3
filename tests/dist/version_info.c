/* Prints the version resource of a file the way Windows reads it:
 *   version_info FILE
 * One line per field: "fixed 5.8.0.0", then "Name=value" for each string. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

/* Loads one file's version resource into a heap buffer, then prints the fixed numeric block and
   the strings for the first entry of the translation table. The pointers VerQueryValueA hands back
   point into that buffer, so it is freed only after the last print. Exit code 2 means wrong usage,
   1 an unreadable resource or no translation table. */
static const char *const FIELDS[] = {
    "FileDescription", "FileVersion", "InternalName", "OriginalFilename",
    "ProductName", "ProductVersion"};

int main(int argc, char **argv)
{
    DWORD ignored, size;
    void *data;
    VS_FIXEDFILEINFO *fixed;
    UINT length;
    struct { WORD language, code_page; } *translation;
    char key[96];
    size_t i;

    if (argc != 2)
        return 2;
    size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0 || !(data = malloc(size)) || !GetFileVersionInfoA(argv[1], 0, size, data)) {
        fprintf(stderr, "no version resource in %s\n", argv[1]);
        return 1;
    }
    /* Each 32-bit half packs two 16-bit parts, high word first: MS 0x00050008 with LS 0 prints as
       5.8.0.0. */
    if (VerQueryValueA(data, "\\", (void **)&fixed, &length) && length >= sizeof *fixed)
        printf("fixed %u.%u.%u.%u product %u.%u.%u.%u type %lu\n",
               (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
               (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS),
               (unsigned)HIWORD(fixed->dwProductVersionMS), (unsigned)LOWORD(fixed->dwProductVersionMS),
               (unsigned)HIWORD(fixed->dwProductVersionLS), (unsigned)LOWORD(fixed->dwProductVersionLS),
               (unsigned long)fixed->dwFileType);
    if (!VerQueryValueA(data, "\\VarFileInfo\\Translation", (void **)&translation, &length) ||
        length < sizeof *translation) {
        fprintf(stderr, "no translation table in %s\n", argv[1]);
        return 1;
    }
    for (i = 0; i < sizeof FIELDS / sizeof FIELDS[0]; i++) {
        char *value;
        /* Language and code page become four hex digits each: 0x0409 and 0x04b0 give
           \StringFileInfo\040904b0\FileVersion. A field the file lacks is skipped and does not
           change the exit code. */
        snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                 translation->code_page, FIELDS[i]);
        if (VerQueryValueA(data, key, (void **)&value, &length))
            printf("%s=%s\n", FIELDS[i], value);
    }
    free(data);
    return 0;
}
