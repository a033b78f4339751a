/*
 * Carries log messages to a queue that another thread empties. The spdlog sink turns each message
 * into text, ColaDeLog splits it into lines and drops the blank ones, and ColaDeLineas keeps them
 * under its own mutex until tomar takes them all. The queue is shared through a shared_ptr, so it
 * outlives whichever side goes first.
 */
#include "tomodia_zure/cola_de_log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "tomodia_zure/texto.hpp"

namespace zure {

namespace {

bool es_blanco(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

class DestinoDeCola final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DestinoDeCola(std::shared_ptr<ColaDeLineas> cola) : salida_(std::move(cola)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view without a guaranteed terminating zero, so it is copied by length.
    std::string texto(msg.payload.data(), msg.payload.size());
    texto.push_back('\n');
    salida_.write(texto);
  }
  void flush_() override { salida_.flush(); }

 private:
  ColaDeLog salida_;
};

}  // namespace

void ColaDeLineas::poner(std::string linea) {
  std::lock_guard g(m_);
  lineas_.push_back(std::move(linea));
}

std::vector<std::string> ColaDeLineas::tomar() {
  std::deque<std::string> tomadas;
  {
    std::lock_guard g(m_);
    // Swapping keeps the lock short: the lines are moved out afterwards, without holding up the
    // threads that log.
    tomadas.swap(lineas_);
  }
  return {std::make_move_iterator(tomadas.begin()), std::make_move_iterator(tomadas.end())};
}

void ColaDeLog::write(std::string_view texto) {
  while (!texto.empty() && es_blanco(texto.back())) texto.remove_suffix(1);
  for (auto& linea : dividir_lineas(texto)) {
    if (recortar(linea).empty()) continue;
    cola->poner(std::move(linea));
  }
}

std::shared_ptr<spdlog::sinks::sink> destino_de_cola(std::shared_ptr<ColaDeLineas> cola) {
  auto d = std::make_shared<DestinoDeCola>(std::move(cola));
  d->set_level(spdlog::level::trace);
  return d;
}

}  // namespace zure
