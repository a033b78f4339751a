// Se completa con su módulo.
