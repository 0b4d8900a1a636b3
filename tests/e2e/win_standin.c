/* Stand-ins for the programs vx.exe starts, for the tests under Wine: each
   connects to the loopback port vx hands it and carries bytes through vx.

   Built as ssh.exe (STANDIN_SSH): takes the port from "-p PORT", relays its
   standard input to the connection and the connection to its standard
   output, and exits 0 once both have ended.

   Built as mstsc.exe: reads the address from the .rdp file it is given,
   sends every byte value, 64 KiB in all, and exits 0 when all of it came
   back intact (3 when not, 2 when it could not connect).

   Both write their arguments to the file STANDIN_ARGS names, when set. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static SOCKET dial(int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return INVALID_SOCKET;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

/* Where STANDIN_ARGS says, one argument a line: what vx passed. */
static void record_arguments(int argc, char** argv) {
  const char* path = getenv("STANDIN_ARGS");
  if (!path || !*path) return;
  FILE* f = fopen(path, "wb");
  if (!f) return;
  for (int i = 1; i < argc; i++) fprintf(f, "%s\n", argv[i]);
  fclose(f);
}

#ifdef STANDIN_SSH

static DWORD WINAPI upstream(LPVOID arg) {
  SOCKET s = (SOCKET)arg;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[16384];
  DWORD got;
  while (ReadFile(in, buf, sizeof buf, &got, NULL) && got > 0) {
    for (DWORD off = 0; off < got;) {
      int put = send(s, buf + off, (int)(got - off), 0);
      if (put <= 0) return 1;
      off += (DWORD)put;
    }
  }
  shutdown(s, SD_SEND);
  return 0;
}

int main(int argc, char** argv) {
  int port = 0;
  record_arguments(argc, argv);
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "-p") == 0) port = atoi(argv[i + 1]);
  }
  SOCKET s = dial(port);
  if (s == INVALID_SOCKET) {
    fprintf(stderr, "ssh stand-in: cannot connect to port %d\n", port);
    return 255;
  }
  HANDLE up = CreateThread(NULL, 0, upstream, (LPVOID)s, 0, NULL);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[16384];
  int got;
  while ((got = recv(s, buf, sizeof buf, 0)) > 0) {
    DWORD put;
    if (!WriteFile(out, buf, (DWORD)got, &put, NULL) || put != (DWORD)got) return 254;
  }
  WaitForSingleObject(up, INFINITE);
  closesocket(s);
  return 0;
}

#else

int main(int argc, char** argv) {
  record_arguments(argc, argv);
  if (argc < 2) return 2;
  FILE* f = fopen(argv[argc - 1], "rb");
  if (!f) return 2;
  char text[8192];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  const char* key = "full address:s:127.0.0.1:";
  const char* at = strstr(text, key);
  if (!at) return 2;
  SOCKET s = dial(atoi(at + strlen(key)));
  if (s == INVALID_SOCKET) return 2;

  /* Every byte value, a piece at a time, each read back before the next
     goes: no buffer along the way has to hold more than one piece. */
  enum { kPiece = 4096, kPieces = 16 };
  char sent[kPiece], back[kPiece];
  for (int i = 0; i < kPiece; i++) sent[i] = (char)(i % 256);
  for (int p = 0; p < kPieces; p++) {
    for (int off = 0; off < kPiece;) {
      int put = send(s, sent + off, kPiece - off, 0);
      if (put <= 0) return 3;
      off += put;
    }
    for (int have = 0; have < kPiece;) {
      int got = recv(s, back + have, kPiece - have, 0);
      if (got <= 0) return 3;
      have += got;
    }
    if (memcmp(sent, back, kPiece) != 0) return 3;
  }
  closesocket(s);
  return 0;
}

#endif
